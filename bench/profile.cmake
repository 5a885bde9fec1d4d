orvinta_bench_source(profile_bench.cc DEPS profile transform parser base)
