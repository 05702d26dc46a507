# cmake -DRUNTIME=<host runtime folder> -DROOT=<provider root> -DSTAMP=<file> -P TestAnthropicInstall.cmake
# Installs the pinned Claude Code provider for tests with the runtime's own
# installer (from the npm registry) into <ROOT>/anthropic-<12 hex>-<12 hex>,
# as install_anthropic_provider would, unless that folder is complete (it has
# its receipt, which the installer writes last). Folders of earlier pins are
# removed. The verified tarballs stay in <ROOT>/cache for the tests to reuse.
foreach(var RUNTIME ROOT STAMP)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "TestAnthropicInstall.cmake needs -D${var}=")
  endif()
endforeach()
file(READ ${RUNTIME}/pin-receipt.json receipt)
string(JSON source_sha256 GET "${receipt}" anthropic sourceSha256)
string(JSON lock_sha256 GET "${receipt}" anthropic lockfileSha256)
string(JSON claude_code GET "${receipt}" anthropic claudeCode)
string(SUBSTRING ${source_sha256} 0 12 source_short)
string(SUBSTRING ${lock_sha256} 0 12 lock_short)
set(name anthropic-${source_short}-${lock_short})

file(MAKE_DIRECTORY ${ROOT})
file(GLOB earlier LIST_DIRECTORIES true ${ROOT}/anthropic-*)
foreach(folder ${earlier})
  get_filename_component(folder_name ${folder} NAME)
  if(NOT folder_name STREQUAL name)
    file(REMOVE_RECURSE ${folder})
  endif()
endforeach()

if(NOT EXISTS ${ROOT}/${name}/install-receipt.json)
  message(STATUS "Installing the pinned Claude Code provider for tests (${claude_code})")
  execute_process(
    COMMAND ${RUNTIME}/node/bin/node ${RUNTIME}/pi-install.mjs --kind anthropic
            --source ${RUNTIME}/anthropic/provider --source-sha256 ${source_sha256} --claude-code ${claude_code}
            --lockfile ${RUNTIME}/anthropic/package-lock.json --lock-sha256 ${lock_sha256}
            --pi-root ${ROOT} --target ${ROOT}/${name}
    WORKING_DIRECTORY ${ROOT}
    OUTPUT_QUIET
    ERROR_VARIABLE errors
    RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "The Claude Code provider could not be installed for tests: ${errors}")
  endif()
endif()
file(TOUCH ${STAMP})
