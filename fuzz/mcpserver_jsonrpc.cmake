orvinta_add_fuzzer(mcpserver_jsonrpc SOURCES mcpserver_jsonrpc_fuzz.cc DEPS mcpserver jsonx base MAX_LEN 8192)
