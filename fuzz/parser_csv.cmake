orvinta_add_fuzzer(parser_csv SOURCES parser_csv_fuzz.cc DEPS parser MAX_LEN 4096)
