orvinta_add_fuzzer(render_chart SOURCES render_chart_fuzz.cc DEPS render plan parser jsonx base MAX_LEN 4096)
