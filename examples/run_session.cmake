# Drives the two example hosts: builds a source tree, packs and patches it with the build tool,
# reads it with the client (with and without a loose patch directory) and checks what it read.
#   cmake -DBUILD_TOOL=... -DCLIENT=... -DWORK=<scratch dir> -P run_session.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/source/levels ${WORK}/source/textures ${WORK}/out ${WORK}/loose/textures)
file(WRITE ${WORK}/source/readme.txt "base readme\n")
string(REPEAT "stone wall, " 3000 level1)
file(WRITE ${WORK}/source/levels/1.map "${level1}")
file(WRITE ${WORK}/source/levels/2.map "second level\n")
file(WRITE ${WORK}/source/textures/stone.tex "grey stone\n")
file(WRITE ${WORK}/loose/textures/stone.tex "mossy stone\n")

function(run expect_failure)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("$ ${ARGN}\n${out}${err}")
  if(expect_failure AND rc EQUAL 0)
    message(FATAL_ERROR "expected a failure")
  elseif(NOT expect_failure AND NOT rc EQUAL 0)
    message(FATAL_ERROR "exit status ${rc}")
  endif()
  set(out "${out}${err}" PARENT_SCOPE)
endfunction()

function(expect text)
  string(FIND "${out}" "${text}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "missing in the output: ${text}")
  endif()
endfunction()

run(FALSE ${BUILD_TOOL} ${WORK}/source ${WORK}/out "new key")
expect("base.kaz: 5 files")
expect("patch.kaz: 1 files")

run(FALSE ${CLIENT} ${WORK}/out "new key")
expect("readme.txt: patched readme")
expect("config\\secret.txt: not for modders")
expect("textures\\stone.tex: grey stone")
expect("1.map 36000 bytes (filtered)")
expect("2.map 13 bytes (filtered)")
expect("levels\\1.map: 36000 bytes")

run(FALSE ${CLIENT} ${WORK}/out "new key" ${WORK}/loose)
expect("textures\\stone.tex: mossy stone")
expect("readme.txt: patched readme")

# The re-keyed base pack does not open with another key.
run(TRUE ${CLIENT} ${WORK}/out "old key")
expect("mounting base.kaz failed: WrongKey (code 2)")
