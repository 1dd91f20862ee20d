# Gives a Windows deliverable what Explorer and the loader read from it: a version resource made
# from the project's version, and an application manifest (Windows 10 and 11, long paths,
# asInvoker). Elsewhere it does nothing.
#   hl_windows_resources(<target> <description> APP|DLL)
set(HL_PRODUCT_NAME "HushLink")

function(hl_windows_resources target description kind)
  if(NOT WIN32)
    return()
  endif()
  if(kind STREQUAL "APP")
    # A program's manifest is resource 1, which the loader reads when the process starts.
    set(HL_RC_MANIFEST_ID 1)
    set(HL_RC_FILE_TYPE VFT_APP)
  elseif(kind STREQUAL "DLL")
    # A library's is resource 2; a process's settings (long paths, supported systems) still
    # come from its executable's manifest.
    set(HL_RC_MANIFEST_ID 2)
    set(HL_RC_FILE_TYPE VFT_DLL)
  else()
    message(FATAL_ERROR "hl_windows_resources: kind must be APP or DLL, not ${kind}")
  endif()
  set(HL_RC_DESCRIPTION "${description}")
  # Kept on the target, for the test that reads the resource back.
  set_target_properties(${target} PROPERTIES HL_DESCRIPTION "${description}")
  set(HL_RC_INTERNAL_NAME "${target}")
  get_target_property(output_name ${target} OUTPUT_NAME)
  if(NOT output_name)
    set(output_name ${target})
  endif()
  get_target_property(suffix ${target} SUFFIX)
  if(NOT suffix)
    set(suffix ${CMAKE_EXECUTABLE_SUFFIX})
  endif()
  set(HL_RC_FILE_NAME "${output_name}${suffix}")
  set(HL_RC_MANIFEST "${CMAKE_SOURCE_DIR}/cmake/windows.manifest")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}_resources.rc)
  configure_file(${CMAKE_SOURCE_DIR}/cmake/windows_resources.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${HL_RC_MANIFEST})
endfunction()
