# The desktop benchmark runs the real WSJT-X on the integration test's private desktop.
if(TARGET desktop_real_fixture)
  target_link_libraries(bench_desktop PRIVATE desktop_real_fixture corvath_desktop corvath_engine_link)
  target_compile_definitions(bench_desktop PRIVATE CORVATH_BENCH_DESKTOP)
endif()
