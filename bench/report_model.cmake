orvinta_bench_source(report_model_bench.cc DEPS report llm jsonx parser base)
target_link_libraries(orvinta_bench PRIVATE PkgConfig::HTTPLIB)
