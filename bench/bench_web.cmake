target_link_libraries(bench_web PRIVATE corvath_ui corvath_web PkgConfig::HTTPLIB)
