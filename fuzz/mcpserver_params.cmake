orvinta_add_fuzzer(mcpserver_params SOURCES mcpserver_params_fuzz.cc DEPS mcpserver MAX_LEN 8192)
