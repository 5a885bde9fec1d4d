orvinta_bench_source(report_replay_bench.cc DEPS cli report runart base)
