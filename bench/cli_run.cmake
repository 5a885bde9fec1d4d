orvinta_bench_source(cli_run_bench.cc DEPS base)
# The command is measured as a user starts it: the release program itself.
target_compile_definitions(orvinta_bench PRIVATE ORVINTA_PROGRAM="$<TARGET_FILE:orvinta>")
add_dependencies(orvinta_bench orvinta)
