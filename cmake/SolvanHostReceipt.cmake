# cmake -DROOT=<runtime folder> -DMODULES=<a.mjs;lib/b.mjs> -DPLATFORM=<platform> -DOUT=<pin-receipt.json>
#       -P SolvanHostReceipt.cmake
# Writes the host runtime's pin receipt: its platform, the SHA-256 of host.mjs
# and of every module beside it, as canonical JSON (sorted keys, two-space
# indent).
foreach(var ROOT PLATFORM OUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "SolvanHostReceipt.cmake needs -D${var}=")
  endif()
endforeach()
file(SHA256 ${ROOT}/host.mjs host_sha256)
set(modules "")
list(SORT MODULES)
foreach(module ${MODULES})
  if(NOT module STREQUAL "host.mjs")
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
file(WRITE ${OUT} "{\n  \"host\": {\n    \"modules\": ${modules},\n    \"sha256\": \"${host_sha256}\"\n  },\n  \"platform\": \"${PLATFORM}\"\n}\n")
