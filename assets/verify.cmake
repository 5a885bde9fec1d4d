# Build step: checks every file of the asset manifest in the asset cache
# against its pinned SHA-256 and copies the verified bytes into the build
# folder, which is what gets linked and installed. A copy is rewritten only
# when its content changed, so an unchanged cache relinks nothing.
#
# cmake -DMANIFEST=<assets.sha256> -DCACHE_DIR=<cache> -DDATA_DIR=<dir>
#       -DLICENSE_DIR=<dir> -P verify.cmake
include("${CMAKE_CURRENT_LIST_DIR}/manifest.cmake")
orvinta_read_asset_manifest("${MANIFEST}" asset)

file(MAKE_DIRECTORY "${DATA_DIR}" "${LICENSE_DIR}")
set(fetch "run ./scripts/fetch-assets.sh from the repository root to fetch it")
set(failed FALSE)
list(LENGTH asset_KINDS count)
math(EXPR last "${count} - 1")
foreach(i RANGE ${last})
  list(GET asset_KINDS ${i} kind)
  list(GET asset_PACKAGES ${i} package)
  list(GET asset_VERSIONS ${i} version)
  list(GET asset_PATHS ${i} path)
  list(GET asset_SUMS ${i} expected)
  set(source "${CACHE_DIR}/${package}@${version}/${path}")
  if(NOT EXISTS "${source}")
    message(SEND_ERROR "orvinta assets: ${source} (${package}@${version} ${path}) is missing; ${fetch}")
    set(failed TRUE)
    continue()
  endif()
  file(SHA256 "${source}" actual)
  if(NOT actual STREQUAL expected)
    message(SEND_ERROR "orvinta assets: ${source} (${package}@${version} ${path}) has sha-256 ${actual}, expected ${expected}; ${fetch} again")
    set(failed TRUE)
    continue()
  endif()
  orvinta_asset_copy_name(${kind} ${package} ${path} name)
  if(kind STREQUAL "license")
    set(target "${LICENSE_DIR}/${name}")
  else()
    set(target "${DATA_DIR}/${name}")
  endif()
  file(COPY_FILE "${source}" "${target}" ONLY_IF_DIFFERENT)
endforeach()
if(failed)
  message(FATAL_ERROR "orvinta assets: the chart libraries are not ready")
endif()
