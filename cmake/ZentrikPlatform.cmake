# The platform identifier of this build, used wherever a bundle format, a component pin or an
# update feed names "this build's platform". Another platform is a change of this one value.
set(ZENTRIK_PLATFORM "linux-x64" CACHE STRING "Platform identifier of this build")

# Which kind of build this is: "development" honours the ZENTRIK_* knobs, "production" only
# ZENTRIK_NO_BROWSER.
set(ZENTRIK_BUILD_ENV "development" CACHE STRING "Build environment: development or production")
set_property(CACHE ZENTRIK_BUILD_ENV PROPERTY STRINGS development production)
