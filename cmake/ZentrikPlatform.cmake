# The platform identifier of this build, used wherever a bundle format, a component pin or an
# update feed names "this build's platform". Another platform is a change of this one value.
set(ZENTRIK_PLATFORM "linux-x64" CACHE STRING "Platform identifier of this build")

# Which kind of build this is: "development" honours the ZENTRIK_* knobs, "production" only
# ZENTRIK_NO_BROWSER.
set(ZENTRIK_BUILD_ENV "development" CACHE STRING "Build environment: development or production")
set_property(CACHE ZENTRIK_BUILD_ENV PROPERTY STRINGS development production)
if(NOT ZENTRIK_BUILD_ENV MATCHES "^(development|production)$")
  message(FATAL_ERROR "ZENTRIK_BUILD_ENV must be development or production, not '${ZENTRIK_BUILD_ENV}'")
endif()

# Host of the results service; production builds submit to https://<host>/v1/submissions.
# The placeholder never resolves, so a production build must name the real host.
set(ZENTRIK_RESULTS_HOST "results.zentrik.invalid" CACHE STRING "Host (and optional :port) of the results service")
if(NOT ZENTRIK_RESULTS_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "ZENTRIK_RESULTS_HOST must be a host name with an optional :port, not '${ZENTRIK_RESULTS_HOST}'")
endif()
if(ZENTRIK_BUILD_ENV STREQUAL "production" AND ZENTRIK_RESULTS_HOST MATCHES "\\.invalid(:[0-9]+)?$")
  message(FATAL_ERROR "a production build needs -DZENTRIK_RESULTS_HOST=<host of the results service>")
endif()

# Host of the web site that the HTML report links to: its footer, its methodology text and the
# public result pages (https://<host>/verify/<code>). Checked like ZENTRIK_RESULTS_HOST.
set(ZENTRIK_SITE_HOST "zentrik.invalid" CACHE STRING "Host (and optional :port) of the web site")
if(NOT ZENTRIK_SITE_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "ZENTRIK_SITE_HOST must be a host name with an optional :port, not '${ZENTRIK_SITE_HOST}'")
endif()
if(ZENTRIK_BUILD_ENV STREQUAL "production" AND ZENTRIK_SITE_HOST MATCHES "\\.invalid(:[0-9]+)?$")
  message(FATAL_ERROR "a production build needs -DZENTRIK_SITE_HOST=<host of the web site>")
endif()

# Host of the download server; component objects come from https://<host>/components/<sha>.gz
# and the update feed from https://<host>/updates/<platform>/appcast.xml. The placeholder never
# resolves, so a production build must name the real host.
set(ZENTRIK_DOWNLOAD_HOST "downloads.zentrik.invalid" CACHE STRING "Host (and optional :port) of the download server")
if(NOT ZENTRIK_DOWNLOAD_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
  message(FATAL_ERROR "ZENTRIK_DOWNLOAD_HOST must be a host name with an optional :port, not '${ZENTRIK_DOWNLOAD_HOST}'")
endif()
if(ZENTRIK_BUILD_ENV STREQUAL "production" AND ZENTRIK_DOWNLOAD_HOST MATCHES "\\.invalid(:[0-9]+)?$")
  message(FATAL_ERROR "a production build needs -DZENTRIK_DOWNLOAD_HOST=<host of the download server>")
endif()

# The update publisher's Ed25519 public key (32 bytes as 44 characters of standard Base64), with
# which downloaded update packages are checked. Empty refuses every package.
set(ZENTRIK_UPDATE_PUBLIC_KEY "" CACHE STRING "Base64 of the update publisher's Ed25519 public key")
string(LENGTH "${ZENTRIK_UPDATE_PUBLIC_KEY}" _zk_key_length)
if(NOT _zk_key_length EQUAL 0 AND (NOT _zk_key_length EQUAL 44 OR
   NOT ZENTRIK_UPDATE_PUBLIC_KEY MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$"))
  message(FATAL_ERROR "ZENTRIK_UPDATE_PUBLIC_KEY must be empty or 32 bytes as 44 characters of standard Base64, not '${ZENTRIK_UPDATE_PUBLIC_KEY}'")
endif()

# The key of the machine ID's HMAC. Changing it changes every machine ID the results service has
# seen, so the default is the key that earlier releases used.
set(ZENTRIK_IDENTITY_KEY "Kelvo rind sigil b4x2" CACHE STRING "Key of the machine ID's HMAC")
if(ZENTRIK_IDENTITY_KEY STREQUAL "" OR ZENTRIK_IDENTITY_KEY MATCHES "[\"\\\\]")
  message(FATAL_ERROR "ZENTRIK_IDENTITY_KEY must be a non-empty text without quotes or backslashes")
endif()
