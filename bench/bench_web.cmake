target_link_libraries(bench_web PRIVATE corvath_app corvath_web PkgConfig::HTTPLIB)
