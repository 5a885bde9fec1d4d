orvinta_bench_source(schema_bench.cc DEPS plan assets jsonx base)
orvinta_bench_source(chart_bench.cc DEPS plan parser jsonx base)
