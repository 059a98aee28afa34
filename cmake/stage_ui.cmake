# The front end as the program embeds it, staged in the build tree: every file of ui/ as it is,
# app.js and style.css joined from the parts that ui-parts/app.js.order and ui-parts/style.css.order
# list (no bundler: the parts are classic script and style text, joined in order), and config.js
# from ui-parts/config.js.in with the build settings filled in.
#
# brindlemoor_stage_ui(OUT_DIR dir UI_DIR dir PARTS_DIR dir STAMP file VALUES NAME=value...)
# sets BRINDLEMOOR_STAGED_UI_INPUTS to the files the staging reads, for the embedding step.
if(CMAKE_SCRIPT_MODE_FILE)
  cmake_minimum_required(VERSION 3.25)
endif()
set(BRINDLEMOOR_STAGE_UI_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(brindlemoor_stage_ui)
  cmake_parse_arguments(S "" "OUT_DIR;UI_DIR;PARTS_DIR;STAMP" "VALUES" ${ARGN})
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS "${S_UI_DIR}/*" "${S_PARTS_DIR}/*")
  set(value_args)
  foreach(value IN LISTS S_VALUES)
    list(APPEND value_args "-D${value}")
  endforeach()
  add_custom_command(OUTPUT ${S_STAMP}
    COMMAND ${CMAKE_COMMAND} -DSTAGE_UI=1 -DUI_DIR=${S_UI_DIR} -DPARTS_DIR=${S_PARTS_DIR} -DOUT_DIR=${S_OUT_DIR}
            -DSTAMP=${S_STAMP} ${value_args} -P ${BRINDLEMOOR_STAGE_UI_SCRIPT}
    DEPENDS ${inputs} ${BRINDLEMOOR_STAGE_UI_SCRIPT}
    COMMENT "Staging the front end"
    VERBATIM)
  set(BRINDLEMOOR_STAGED_UI_INPUTS ${S_STAMP} PARENT_SCOPE)
endfunction()

# Writes `text` to `path` only when it differs, so an unchanged file keeps its time.
function(_stage_write path text)
  if(EXISTS "${path}")
    file(READ "${path}" old)
    if(old STREQUAL text)
      return()
    endif()
  endif()
  file(WRITE "${path}.part" "${text}")
  file(RENAME "${path}.part" "${path}")
endfunction()

# Joins the parts an order file lists: one path per line, relative to PARTS_DIR; blank lines and
# lines starting with "#" are skipped. Each part is headed by a comment naming it.
function(_stage_join order_file comment_open comment_close out_var)
  file(STRINGS "${PARTS_DIR}/${order_file}" lines)
  set(joined "")
  set(seen)
  foreach(line IN LISTS lines)
    string(STRIP "${line}" part)
    if(part STREQUAL "" OR part MATCHES "^#")
      continue()
    endif()
    if(NOT EXISTS "${PARTS_DIR}/${part}" OR IS_DIRECTORY "${PARTS_DIR}/${part}")
      message(FATAL_ERROR "${order_file} lists ${part}, which is not a file under ${PARTS_DIR}")
    endif()
    if(part IN_LIST seen)
      message(FATAL_ERROR "${order_file} lists ${part} twice")
    endif()
    list(APPEND seen ${part})
    file(READ "${PARTS_DIR}/${part}" text)
    if(NOT text MATCHES "\n$")
      string(APPEND text "\n")
    endif()
    string(APPEND joined "${comment_open} ---- ${part}${comment_close}\n${text}")
  endforeach()
  set(${out_var} "${joined}" PARENT_SCOPE)
endfunction()

if(STAGE_UI)
  set(generated app.js style.css config.js)
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE "${UI_DIR}" "${UI_DIR}/*")
  foreach(name IN LISTS generated)
    if(name IN_LIST files)
      message(FATAL_ERROR "ui/${name} is built from ui-parts/; edit the parts instead and remove ui/${name}")
    endif()
  endforeach()
  file(MAKE_DIRECTORY "${OUT_DIR}")
  foreach(name IN LISTS files)
    get_filename_component(folder "${OUT_DIR}/${name}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${UI_DIR}/${name}" "${OUT_DIR}/${name}" ONLY_IF_DIFFERENT)
  endforeach()

  _stage_join(app.js.order "//" "" app_js)
  _stage_write("${OUT_DIR}/app.js" "${app_js}")
  # The parts share one script scope, so two parts declaring one name break the whole page; say so
  # at build time rather than as a blank window.
  find_program(STAGE_NODE node)
  if(STAGE_NODE)
    execute_process(COMMAND "${STAGE_NODE}" --check "${OUT_DIR}/app.js"
      RESULT_VARIABLE check_result ERROR_VARIABLE check_error OUTPUT_QUIET)
    if(NOT check_result EQUAL 0)
      file(REMOVE "${OUT_DIR}/app.js")
      message(FATAL_ERROR "The joined app.js does not parse:\n${check_error}")
    endif()
  endif()
  _stage_join(style.css.order "/*" " */" style_css)
  _stage_write("${OUT_DIR}/style.css" "${style_css}")
  configure_file("${PARTS_DIR}/config.js.in" "${OUT_DIR}/config.js" @ONLY)

  # Files taken out of ui/ leave the stage too.
  file(GLOB_RECURSE staged LIST_DIRECTORIES false RELATIVE "${OUT_DIR}" "${OUT_DIR}/*")
  foreach(name IN LISTS staged)
    if(NOT name IN_LIST files AND NOT name IN_LIST generated)
      file(REMOVE "${OUT_DIR}/${name}")
    endif()
  endforeach()
  file(TOUCH "${STAMP}")
endif()
