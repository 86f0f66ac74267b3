# The signed image, build/efi/BoardDxe.signed.efi, for firmware that loads
# the driver from outside its volumes under Secure Boot (an option ROM, a
# disk, the shell): signed by sbsign when a key and its certificate are
# given, as -DBOARDDXE_SIGN_KEY=... -DBOARDDXE_SIGN_CERT=... or in the
# environment variables of the same names (the cache wins: the environment
# is read only while both cache entries are empty). Without them nothing is
# signed, and a signed image left from an earlier configuration is removed;
# giving both options empty (-DBOARDDXE_SIGN_KEY= -DBOARDDXE_SIGN_CERT=)
# turns signing off again.
#
# Everything sbsign would stumble over is refused here, when the build is
# configured, with one line: half a pair, a path that is not an absolute
# file, a key that is not a PEM private key or is protected by a passphrase
# (sbsign would stop at a prompt, or fail with a page of libcrypto errors
# in a build without a terminal), and Debian's Secure Boot test
# certificate (ovmf's PkKek-1-snakeoil): the tests sign with it in a folder
# of their own, a release never is.
#
# Needs BOARDDXE_EFI_DIR, BOARDDXE_EFI_IMAGE and the target boarddxe_image.
set(BOARDDXE_SIGN_KEY "" CACHE FILEPATH "Private key the signed image is made with (with BOARDDXE_SIGN_CERT)")
set(BOARDDXE_SIGN_CERT "" CACHE FILEPATH "Certificate (PEM) of BOARDDXE_SIGN_KEY")
set(sign_key "${BOARDDXE_SIGN_KEY}")
set(sign_cert "${BOARDDXE_SIGN_CERT}")
if(sign_key STREQUAL "" AND sign_cert STREQUAL "")
  set(sign_key "$ENV{BOARDDXE_SIGN_KEY}")
  set(sign_cert "$ENV{BOARDDXE_SIGN_CERT}")
endif()
set(BOARDDXE_SIGNED_IMAGE ${BOARDDXE_EFI_DIR}/BoardDxe.signed.efi CACHE INTERNAL "The signed board image, if signed")
# A configuration that stops below leaves no signed image of an earlier
# one behind either: whatever is in build/efi/ then was signed with what
# was asked for.
file(REMOVE ${BOARDDXE_SIGNED_IMAGE})
if(sign_key STREQUAL "" AND sign_cert STREQUAL "")
  return()
endif()
if(sign_key STREQUAL "" OR sign_cert STREQUAL "")
  message(FATAL_ERROR "Signing needs both BOARDDXE_SIGN_KEY and BOARDDXE_SIGN_CERT; only one is given")
endif()
foreach(file ${sign_key} ${sign_cert})
  if(NOT IS_ABSOLUTE "${file}")
    message(FATAL_ERROR "Signing: ${file} is not an absolute path")
  endif()
  if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
    message(FATAL_ERROR "Signing: ${file} is not a file")
  endif()
endforeach()

# The key as sbsign reads it: PEM. An encrypted one is either PKCS#8
# ("ENCRYPTED PRIVATE KEY") or the older form with a Proc-Type header.
file(STRINGS ${sign_key} key_markers REGEX "^(-----BEGIN [A-Z ]*PRIVATE KEY-----|Proc-Type: 4,ENCRYPTED)" LIMIT_COUNT 4)
if(key_markers MATCHES "ENCRYPTED")
  message(FATAL_ERROR "Signing: ${sign_key} is protected by a passphrase, which sbsign cannot be given; "
                      "write a copy without one, readable by you alone: "
                      "(umask 077; openssl pkey -in ${sign_key} -out KEY.pem)")
endif()
if(NOT key_markers MATCHES "-----BEGIN [A-Z ]*PRIVATE KEY-----")
  message(FATAL_ERROR "Signing: ${sign_key} is not a PEM private key (-----BEGIN PRIVATE KEY-----)")
endif()

# Debian's test certificate, by its bytes as ovmf installs it, or the
# installed copy itself.
set(test_cert_sha256 312bb5be5140fa723fa4895de1773ee478b2a96c38e83710899531c271f8e3fd)
set(test_cert /usr/share/ovmf/PkKek-1-snakeoil.pem)
file(SHA256 ${sign_cert} cert_sha256)
set(is_test_cert FALSE)
if(cert_sha256 STREQUAL test_cert_sha256)
  set(is_test_cert TRUE)
elseif(EXISTS ${test_cert})
  file(SHA256 ${test_cert} installed_sha256)
  if(cert_sha256 STREQUAL installed_sha256)
    set(is_test_cert TRUE)
  endif()
endif()
if(is_test_cert)
  message(FATAL_ERROR "Signing: ${sign_cert} is Debian's Secure Boot test certificate (PkKek-1-snakeoil); "
                      "the build never signs with the test key")
endif()
find_program(SBSIGN sbsign)
if(NOT SBSIGN)
  message(FATAL_ERROR "Signing needs sbsign (Debian package sbsigntool)")
endif()
# The old signed image goes first, and the new one appears only whole: a
# signing that fails (a key changed since configuring) leaves none.
add_custom_command(
  OUTPUT ${BOARDDXE_SIGNED_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E rm -f ${BOARDDXE_SIGNED_IMAGE} ${BOARDDXE_SIGNED_IMAGE}.part
  COMMAND ${SBSIGN} --key ${sign_key} --cert ${sign_cert} --output ${BOARDDXE_SIGNED_IMAGE}.part ${BOARDDXE_EFI_IMAGE}
  COMMAND ${CMAKE_COMMAND} -E rename ${BOARDDXE_SIGNED_IMAGE}.part ${BOARDDXE_SIGNED_IMAGE}
  DEPENDS ${BOARDDXE_EFI_IMAGE} ${sign_key} ${sign_cert}
  COMMENT "Signed image ${BOARDDXE_SIGNED_IMAGE}"
  VERBATIM)
add_custom_target(boarddxe_signed ALL DEPENDS ${BOARDDXE_SIGNED_IMAGE})
add_dependencies(boarddxe_signed boarddxe_image)
