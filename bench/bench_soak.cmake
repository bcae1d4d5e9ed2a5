# The soak runs the whole demo station (real window, FT8Commander from the bundle, stand-ins);
# corvath_demo_station is defined by demo/, which is added after bench/.
target_link_libraries(bench_soak PRIVATE corvath_demo_station)
if(TARGET ft8commander_bundle)
  add_dependencies(bench_soak ft8commander_bundle)
endif()
