# tamber_pack_assets(<target> <page-dir> <function> [STAGE_API_BASE <base>])
#
# Makes a static library <target> holding the asset table generated from
# every file below <page-dir>, reachable as `const AssetTable& <function>()`.
# With STAGE_API_BASE the directory is first copied into the build tree with
# app.js run through configure_file(@ONLY), so that the page's
# @TAMBER_DEFAULT_API_BASE@ becomes the build's default service base.
#
# The input list is part of the command line, so adding or removing a file
# (picked up by the CONFIGURE_DEPENDS glob) also reruns the step.
set(TAMBER_ASSETS_STAGE_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/stage_web.cmake)

function(tamber_pack_assets target dir function)
  cmake_parse_arguments(PARSE_ARGV 3 arg "" "STAGE_API_BASE" "")
  file(GLOB_RECURSE inputs CONFIGURE_DEPENDS LIST_DIRECTORIES false ${dir}/*)
  set(relative_inputs)
  foreach(input ${inputs})
    file(RELATIVE_PATH rel ${dir} ${input})
    list(APPEND relative_inputs ${rel})
  endforeach()
  list(SORT relative_inputs)
  string(REPLACE ";" "|" file_list "${relative_inputs}")

  set(output ${CMAKE_CURRENT_BINARY_DIR}/${target}.cpp)
  set(pack_dir ${dir})
  set(stage_commands)
  if(DEFINED arg_STAGE_API_BASE)
    set(pack_dir ${CMAKE_CURRENT_BINARY_DIR}/${target}_page)
    set(stage_commands COMMAND ${CMAKE_COMMAND}
        -DSOURCE_DIR=${dir} -DSTAGE_DIR=${pack_dir} -DFILES=${file_list}
        -DTAMBER_DEFAULT_API_BASE=${arg_STAGE_API_BASE}
        -P ${TAMBER_ASSETS_STAGE_SCRIPT})
  endif()
  add_custom_command(
    OUTPUT ${output}
    ${stage_commands}
    COMMAND tamber_asset_pack ${pack_dir} ${output} ${function}
    DEPENDS tamber_asset_pack ${inputs} ${TAMBER_ASSETS_STAGE_SCRIPT}
    COMMENT "Packing ${dir} into ${target}"
    VERBATIM)
  add_library(${target} STATIC ${output})
  target_link_libraries(${target} PUBLIC tamber_common)
endfunction()
