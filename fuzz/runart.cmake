orvinta_add_fuzzer(runart_load SOURCES runart_load_fuzz.cc DEPS runart MAX_LEN 8192)
