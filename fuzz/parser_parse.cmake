orvinta_add_fuzzer(parser_parse SOURCES parser_parse_fuzz.cc DEPS parser MAX_LEN 4096)
