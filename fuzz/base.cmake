orvinta_add_fuzzer(base_text SOURCES base_text_fuzz.cc DEPS base MAX_LEN 256)
