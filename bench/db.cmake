# Database benchmarks: include(db.cmake) from bench/CMakeLists.txt. They need a server:
# QUORVANE_BENCH_DATABASE_URL (or QUORVANE_TEST_DATABASE_URL, e.g. from scripts/pg-temp).
add_executable(db_bench ${CMAKE_CURRENT_LIST_DIR}/db_bench.cpp)
target_link_libraries(db_bench PRIVATE quorvane_options quorvane_db benchmark::benchmark)
