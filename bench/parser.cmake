orvinta_bench_source(parser_csv_bench.cc DEPS parser base)
orvinta_bench_source(parser_wide_bench.cc DEPS parser base)
