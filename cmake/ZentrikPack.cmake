# The pin of this build's own suite version: the SHA-256 of the manifest.json of the full
# workload pack that the generator in tools/pack writes. The manifest is kept in the tree
# (tools/pack/full-manifest.json, refreshed by `scripts/make-pack full --record`), so the pin
# is known at configure time without generating the pack.
set(_zk_full_manifest ${CMAKE_SOURCE_DIR}/tools/pack/full-manifest.json)
if(EXISTS ${_zk_full_manifest})
  file(SHA256 ${_zk_full_manifest} ZENTRIK_PACK_MANIFEST_SHA256)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_zk_full_manifest})
else()
  set(ZENTRIK_PACK_MANIFEST_SHA256 "")
endif()
