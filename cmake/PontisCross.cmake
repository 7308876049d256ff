# Programs that tests start themselves (a daemon under test, the test host).
#
# pontis_program_path(<var> <target>) sets <var> to a path that runs the program: its own
# file on a native build; in a cross build a small shell script that starts it under
# CMAKE_CROSSCOMPILING_EMULATOR, since a foreign binary cannot be exec'd directly (the
# kernel's binfmt handlers are machine-wide state the build leaves alone). The script
# execs the emulator, so the test's child pid, signals and exit status are the program's.
function(pontis_program_path var target)
  if(NOT CMAKE_CROSSCOMPILING OR NOT CMAKE_CROSSCOMPILING_EMULATOR)
    set(${var} "$<TARGET_FILE:${target}>" PARENT_SCOPE)
    return()
  endif()
  set(script "${PROJECT_BINARY_DIR}/emulated/${target}")
  set(${var} "${script}" PARENT_SCOPE)
  get_property(done GLOBAL PROPERTY PONTIS_EMULATED_${target})
  if(done)
    return()
  endif()
  set_property(GLOBAL PROPERTY PONTIS_EMULATED_${target} TRUE)
  list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " emulator)
  file(GENERATE OUTPUT "${script}"
    CONTENT "#!/bin/sh\nexec ${emulator} '$<TARGET_FILE:${target}>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endfunction()
