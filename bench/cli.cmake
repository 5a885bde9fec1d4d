orvinta_bench_source(cli_bench.cc DEPS cli base)
