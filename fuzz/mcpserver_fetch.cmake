orvinta_add_fuzzer(mcpserver_fetch SOURCES mcpserver_fetch_fuzz.cc DEPS mcpserver MAX_LEN 1024)
