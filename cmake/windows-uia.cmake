# UI Automation for the Windows builds. mingw-w64's headers declare no IUIAutomation: generate the
# headers (and the GUIDs) from wine's IDL, plus our own IDL for the three pattern interfaces wine
# only forward-declares. Gives corvath_win_uia_guids (link it), corvath_win_uia_headers (depend on
# it) and ${uia_gen} (the include folder).
set(CORVATH_WINE_IDL_DIR /usr/include/wine/wine/windows CACHE PATH "wine's Windows IDL files (libwine-dev)")
find_program(CORVATH_WIDL x86_64-w64-mingw32-widl REQUIRED)
set(uia_gen ${CMAKE_BINARY_DIR}/uia-generated)
file(MAKE_DIRECTORY ${uia_gen})
set(widl_flags -I${CORVATH_WINE_IDL_DIR} -I${PROJECT_SOURCE_DIR}/src/desktop --win64)
set(uia_outputs)
foreach(idl uiautomationcore uiautomationclient)
  add_custom_command(
    OUTPUT ${uia_gen}/${idl}.h ${uia_gen}/${idl}_i.c
    COMMAND ${CORVATH_WIDL} ${widl_flags} -h -o ${uia_gen}/${idl}.h ${CORVATH_WINE_IDL_DIR}/${idl}.idl
    COMMAND ${CORVATH_WIDL} ${widl_flags} -u -o ${uia_gen}/${idl}_i.c ${CORVATH_WINE_IDL_DIR}/${idl}.idl
    DEPENDS ${CORVATH_WINE_IDL_DIR}/${idl}.idl
    COMMENT "widl ${idl}.idl")
  list(APPEND uia_outputs ${uia_gen}/${idl}.h ${uia_gen}/${idl}_i.c)
endforeach()
add_custom_command(
  OUTPUT ${uia_gen}/uia_patterns.h ${uia_gen}/uia_patterns_i.c
  COMMAND ${CORVATH_WIDL} ${widl_flags} -I${uia_gen} -h -o ${uia_gen}/uia_patterns.h
          ${PROJECT_SOURCE_DIR}/src/desktop/uia_patterns.idl
  COMMAND ${CORVATH_WIDL} ${widl_flags} -I${uia_gen} -u -o ${uia_gen}/uia_patterns_i.c
          ${PROJECT_SOURCE_DIR}/src/desktop/uia_patterns.idl
  DEPENDS ${PROJECT_SOURCE_DIR}/src/desktop/uia_patterns.idl ${CORVATH_WINE_IDL_DIR}/uiautomationclient.idl
  COMMENT "widl uia_patterns.idl")
list(APPEND uia_outputs ${uia_gen}/uia_patterns.h ${uia_gen}/uia_patterns_i.c)
# The GUIDs: one C object of generated definitions, no warnings of ours to fix in generated code.
add_library(corvath_win_uia_guids STATIC ${uia_gen}/uiautomationcore_i.c ${uia_gen}/uiautomationclient_i.c
                                         ${uia_gen}/uia_patterns_i.c)
target_compile_options(corvath_win_uia_guids PRIVATE -w)
add_custom_target(corvath_win_uia_headers DEPENDS ${uia_outputs})
# The vtable slots of every method the client calls, checked against Microsoft's layout.
add_library(corvath_win_uia_vtable_check OBJECT ${PROJECT_SOURCE_DIR}/src/desktop/uia_vtable_check.c)
target_include_directories(corvath_win_uia_vtable_check PRIVATE ${uia_gen})
target_compile_options(corvath_win_uia_vtable_check PRIVATE ${CORVATH_WERROR})
add_dependencies(corvath_win_uia_vtable_check corvath_win_uia_headers)

