orvinta_add_fuzzer(render_page SOURCES render_page_fuzz.cc DEPS render assets plan parser jsonx base MAX_LEN 2048)
