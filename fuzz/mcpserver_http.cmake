orvinta_add_fuzzer(mcpserver_http SOURCES mcpserver_http_fuzz.cc DEPS mcpserver base MAX_LEN 4096)
