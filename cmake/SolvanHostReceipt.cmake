# cmake -DROOT=<runtime folder> -DMODULES=<a.mjs;lib/b.mjs> -DPLATFORM=<platform> -DOUT=<pin-receipt.json>
#       [-DPI_LOCKFILE=<pi/package-lock.json>] [-DPI_INSTALLER=<pi-install.mjs>]
#       [-DPI_AUTH=<pi-auth.mjs>] [-DSOLVAN_CONTEXT=<solvan-context.mjs>]
#       [-DANTHROPIC_LOCKFILE=<anthropic/package-lock.json> -DANTHROPIC_SOURCE=<anthropic/provider>
#        -DNODE=<node>] -P SolvanHostReceipt.cmake
# Writes the host runtime's pin receipt as canonical JSON (sorted keys,
# two-space indent): its platform; the SHA-256 of host.mjs and of every
# module beside it ("host"); with a Pi lockfile, the npm package and version
# of Pi (the lockfile root's one dependency) and the lockfile's SHA-256
# ("pi"); with the installer, its SHA-256 ("piInstaller"); with the sign-in
# helper, its SHA-256 ("piAuth"); with the Pi context extension, its SHA-256
# ("solvanContext"); with the provider's lockfile and sources, the Claude
# Code version (the lockfile root's one dependency), the lockfile's SHA-256
# and the sources' digest as the installer defines it ("anthropic"). The
# installer, the helper and the extension are pinned by their own members,
# not among the host's modules.
foreach(var ROOT PLATFORM OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "SolvanHostReceipt.cmake needs -D${var}=")
  endif()
endforeach()
file(SHA256 ${ROOT}/host.mjs host_sha256)
set(modules "")
list(SORT MODULES)
foreach(module ${MODULES})
  if(NOT module STREQUAL "host.mjs" AND NOT module STREQUAL "pi-install.mjs"
     AND NOT module STREQUAL "solvan-context.mjs" AND NOT module STREQUAL "pi-auth.mjs")
    file(SHA256 ${ROOT}/${module} digest)
    if(modules)
      string(APPEND modules ",\n")
    endif()
    string(APPEND modules "      \"${module}\": \"${digest}\"")
  endif()
endforeach()
if(modules)
  set(modules "{\n${modules}\n    }")
else()
  set(modules "{}")
endif()

# The npm package that the root of `lockfile` depends on, the only one it may
# name (`what` says which for the error), and its version.
function(lockfile_root_package lockfile what package_var version_var)
  file(READ ${lockfile} lock)
  string(JSON count ERROR_VARIABLE error LENGTH "${lock}" packages "" dependencies)
  if(error OR NOT count EQUAL 1)
    message(FATAL_ERROR "${lockfile}: the root must depend on exactly one package, ${what}")
  endif()
  string(JSON package MEMBER "${lock}" packages "" dependencies 0)
  string(JSON version ERROR_VARIABLE error GET "${lock}" packages "node_modules/${package}" version)
  if(error)
    message(FATAL_ERROR "${lockfile}: no version for node_modules/${package}")
  endif()
  set(${package_var} ${package} PARENT_SCOPE)
  set(${version_var} ${version} PARENT_SCOPE)
endfunction()

set(anthropic "")
if(DEFINED ANTHROPIC_LOCKFILE)
  if(NOT DEFINED PI_INSTALLER OR NOT DEFINED NODE OR NOT DEFINED ANTHROPIC_SOURCE)
    message(FATAL_ERROR "the provider pins need -DPI_INSTALLER, -DNODE and -DANTHROPIC_SOURCE")
  endif()
  lockfile_root_package(${ANTHROPIC_LOCKFILE} "Claude Code" claude_code_package claude_code)
  file(SHA256 ${ANTHROPIC_LOCKFILE} anthropic_lock_sha256)
  # The installer's own definition of the sources' digest.
  execute_process(COMMAND ${NODE} ${PI_INSTALLER} --source-digest ${ANTHROPIC_SOURCE}
                  OUTPUT_VARIABLE source_sha256 OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
  if(failed OR NOT source_sha256 MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${ANTHROPIC_SOURCE}: the installer gave no source digest")
  endif()
  string(CONCAT anthropic "  \"anthropic\": {\n    \"claudeCode\": \"${claude_code}\",\n"
         "    \"lockfileSha256\": \"${anthropic_lock_sha256}\",\n"
         "    \"sourceSha256\": \"${source_sha256}\"\n  },\n")
endif()

set(pi "")
if(DEFINED PI_LOCKFILE)
  lockfile_root_package(${PI_LOCKFILE} Pi package version)
  file(SHA256 ${PI_LOCKFILE} lock_sha256)
  string(APPEND pi ",\n  \"pi\": {\n    \"lockfileSha256\": \"${lock_sha256}\",\n"
         "    \"package\": \"${package}\",\n    \"version\": \"${version}\"\n  }")
endif()
if(DEFINED PI_AUTH)
  file(SHA256 ${PI_AUTH} auth_sha256)
  string(APPEND pi ",\n  \"piAuth\": {\n    \"sha256\": \"${auth_sha256}\"\n  }")
endif()
if(DEFINED PI_INSTALLER)
  file(SHA256 ${PI_INSTALLER} installer_sha256)
  string(APPEND pi ",\n  \"piInstaller\": {\n    \"sha256\": \"${installer_sha256}\"\n  }")
endif()

set(context "")
if(DEFINED SOLVAN_CONTEXT)
  file(SHA256 ${SOLVAN_CONTEXT} context_sha256)
  set(context ",\n  \"solvanContext\": {\n    \"sha256\": \"${context_sha256}\"\n  }")
endif()

file(WRITE ${OUT} "{\n${anthropic}  \"host\": {\n    \"modules\": ${modules},\n    \"sha256\": \"${host_sha256}\"\n  }${pi},\n"
     "  \"platform\": \"${PLATFORM}\"${context}\n}\n")
