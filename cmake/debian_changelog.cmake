# debian_changelog(MARKDOWN OUTPUT MAINTAINER): writes OUTPUT, the newest release of MARKDOWN (a
# CHANGELOG.md whose releases are "## VERSION - YYYY-MM-DD" headings followed by "- " items) in
# Debian's changelog form, and sets FILECSV_RELEASE_DATE to its day. That release must be
# PROJECT_VERSION.
function(debian_changelog markdown output maintainer)
  file(STRINGS "${markdown}" lines)
  set(version "")
  set(items "")
  foreach(line IN LISTS lines)
    if(line MATCHES "^## ([^ ]+) - ([0-9-]+)$")
      if(version)
        break()
      endif()
      set(version "${CMAKE_MATCH_1}")
      set(day "${CMAKE_MATCH_2}")
    elseif(version AND line MATCHES "^- (.*)$")
      string(APPEND items "  * ${CMAKE_MATCH_1}\n")
    elseif(version AND line MATCHES "^  (.+)$")
      string(APPEND items "    ${CMAKE_MATCH_1}\n")
    endif()
  endforeach()
  if(NOT version STREQUAL PROJECT_VERSION)
    message(FATAL_ERROR "${markdown} has no entry for version ${PROJECT_VERSION} at its top")
  endif()
  # Debian wants the day in RFC 2822 form, weekday included.
  execute_process(COMMAND date -u -R -d "${day} 00:00" OUTPUT_VARIABLE stamp
                  OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
  file(WRITE "${output}"
       "filecsv (${version}) unstable; urgency=medium\n\n${items}\n -- ${maintainer}  ${stamp}\n")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${markdown}")
  set(FILECSV_RELEASE_DATE "${day}" PARENT_SCOPE)
endfunction()
