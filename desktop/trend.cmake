# acdesk's Trend window: the readings of a connection as time series (plain C++), the
# window with its charts (Qt Charts), and their tests. Included from ui.cmake.

find_package(Qt5 5.15 REQUIRED COMPONENTS Charts)

add_library(acdesk_trendmodel STATIC
  ${ui_dir}/trendSeries.cpp ${ui_dir}/trendSeries.h ${ui_dir}/trendCsv.cpp ${ui_dir}/trendCsv.h)
target_link_libraries(acdesk_trendmodel PUBLIC acdesk_core)

add_executable(test_trendSeries ${ui_dir}/tests/test_trendSeries.cpp)
target_link_libraries(test_trendSeries PRIVATE acdesk_trendmodel)
ac_gtest(test_trendSeries)
