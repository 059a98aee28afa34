# brindlemoor_embed_ui(TARGET UI_DIR dir OUTPUT file.cpp SCRIPTS js... [GENERATOR program] [INPUTS file...]):
# a static library holding the front-end folder and the bridge scripts as the embedded file table.
# The build reruns the generator whenever a file under the folder or a script changes, and notices
# added or removed files (CONFIGURE_DEPENDS), so an edit rebuilds one generated source and relinks.
# A folder that the build itself makes (the staged front end) names what it is made from as INPUTS.
function(brindlemoor_embed_ui target)
  cmake_parse_arguments(E "" "UI_DIR;OUTPUT;GENERATOR" "SCRIPTS;DEPS;INPUTS" ${ARGN})
  if(NOT E_GENERATOR)
    set(E_GENERATOR embed_ui)
  endif()
  set(script_args)
  foreach(script IN LISTS E_SCRIPTS)
    list(APPEND script_args --script ${script})
  endforeach()
  if(E_INPUTS)
    set(ui_files ${E_INPUTS})
  else()
    file(GLOB_RECURSE ui_files CONFIGURE_DEPENDS "${E_UI_DIR}/*")
  endif()
  add_custom_command(OUTPUT ${E_OUTPUT}
    COMMAND ${E_GENERATOR} --ui ${E_UI_DIR} --out ${E_OUTPUT} ${script_args}
    DEPENDS ${E_GENERATOR} ${ui_files} ${E_SCRIPTS}
    COMMENT "Embedding the front end"
    VERBATIM)
  add_library(${target} STATIC ${E_OUTPUT})
  target_link_libraries(${target} PUBLIC ${E_DEPS})
  # Generated data only: nothing to optimise, so keep its compile quick.
  set_source_files_properties(${E_OUTPUT} PROPERTIES COMPILE_OPTIONS "-O0")
endfunction()
