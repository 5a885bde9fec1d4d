orvinta_add_fuzzer(chart SOURCES chart_fuzz.cc ../tests/plan/schema_reference.cc
                   DEPS plan assets results parser jsonx base MAX_LEN 4096)
target_include_directories(fuzz_chart PRIVATE ${PROJECT_SOURCE_DIR}/tests/plan)
orvinta_add_fuzzer(chart_expr SOURCES chart_expr_fuzz.cc DEPS plan base MAX_LEN 4096)
