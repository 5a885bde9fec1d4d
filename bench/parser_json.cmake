orvinta_bench_source(parser_json_bench.cc DEPS parser jsonx base)
