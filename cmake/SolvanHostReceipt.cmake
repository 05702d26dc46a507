# cmake -DROOT=<runtime folder> -DMODULES=<a.mjs;lib/b.mjs> -DPLATFORM=<platform> -DOUT=<pin-receipt.json>
#       [-DPI_LOCKFILE=<pi/package-lock.json>] [-DPI_INSTALLER=<pi-install.mjs>]
#       [-DSOLVAN_CONTEXT=<solvan-context.mjs>] -P SolvanHostReceipt.cmake
# Writes the host runtime's pin receipt as canonical JSON (sorted keys,
# two-space indent): its platform; the SHA-256 of host.mjs and of every
# module beside it ("host"); with a Pi lockfile, the npm package and version
# of Pi (the lockfile root's one dependency) and the lockfile's SHA-256
# ("pi"); with the installer, its SHA-256 ("piInstaller"); with the Pi
# context extension, its SHA-256 ("solvanContext"). The installer and the
# extension are pinned by their own members, not among the host's modules.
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
     AND NOT module STREQUAL "solvan-context.mjs")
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

set(pi "")
if(DEFINED PI_LOCKFILE)
  file(READ ${PI_LOCKFILE} lock)
  string(JSON count ERROR_VARIABLE error LENGTH "${lock}" packages "" dependencies)
  if(error OR NOT count EQUAL 1)
    message(FATAL_ERROR "${PI_LOCKFILE}: the root must depend on exactly one package, Pi")
  endif()
  string(JSON package MEMBER "${lock}" packages "" dependencies 0)
  string(JSON version ERROR_VARIABLE error GET "${lock}" packages "node_modules/${package}" version)
  if(error)
    message(FATAL_ERROR "${PI_LOCKFILE}: no version for node_modules/${package}")
  endif()
  file(SHA256 ${PI_LOCKFILE} lock_sha256)
  string(APPEND pi ",\n  \"pi\": {\n    \"lockfileSha256\": \"${lock_sha256}\",\n"
         "    \"package\": \"${package}\",\n    \"version\": \"${version}\"\n  }")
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

file(WRITE ${OUT} "{\n  \"host\": {\n    \"modules\": ${modules},\n    \"sha256\": \"${host_sha256}\"\n  }${pi},\n"
     "  \"platform\": \"${PLATFORM}\"${context}\n}\n")
