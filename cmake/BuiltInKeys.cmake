# Turns the two built-in public key files into the module's 2 x 294-byte key table, checked at configure time.
#
# In a project:   include(BuiltInKeys)  then  agent_builtin_key_table(<output.inc>)
# As a script:    cmake -DAGENT_BUILTIN_KEY0=A -DAGENT_BUILTIN_KEY1=B -DAGENT_KEY_TABLE_OUTPUT=OUT -P BuiltInKeys.cmake
#
# The output holds the two DER SubjectPublicKeyInfo encodings as a C initializer list, entry 0 first. Only public
# key files are read (PEM or DER); a private key file is refused unread, so it cannot end up in a build.
# The conversion uses the openssl command line on the build host, so cross builds run it too.

set(AGENT_BUILTIN_KEYS_DEFAULT_DIR "${CMAKE_CURRENT_LIST_DIR}/../keys/test")
get_filename_component(AGENT_BUILTIN_KEYS_DEFAULT_DIR "${AGENT_BUILTIN_KEYS_DEFAULT_DIR}" ABSOLUTE)

if(NOT CMAKE_SCRIPT_MODE_FILE)
    set(AGENT_BUILTIN_KEY0 "${AGENT_BUILTIN_KEYS_DEFAULT_DIR}/key0.pub.pem" CACHE FILEPATH
        "Public key file (PEM or DER) of built-in key 0, which signs index files; the default is a TEST key")
    set(AGENT_BUILTIN_KEY1 "${AGENT_BUILTIN_KEYS_DEFAULT_DIR}/key1.pub.pem" CACHE FILEPATH
        "Public key file (PEM or DER) of built-in key 1; the default is a TEST key")
endif()

# The DER bytes every acceptable key shares: SEQUENCE, rsaEncryption with NULL parameters, BIT STRING, RSAPublicKey
# SEQUENCE, then the header of a 257-byte modulus INTEGER and its leading zero; and at the end the exponent 65537.
set(AGENT_BUILTIN_KEY_PREFIX "30820122300d06092a864886f70d01010105000382010f003082010a0282010100")
set(AGENT_BUILTIN_KEY_SUFFIX "0203010001")

# Reads the public key in `file` and sets `hex_var` to its 294-byte DER SubjectPublicKeyInfo as lowercase hex.
function(_agent_builtin_key_der name file work_dir hex_var)
    if(NOT EXISTS "${file}" OR IS_DIRECTORY "${file}")
        message(FATAL_ERROR "${name}: key file '${file}' does not exist")
    endif()
    # Only the PEM label lines are looked at, never the key material.
    file(STRINGS "${file}" private_labels REGEX "^-----BEGIN .*PRIVATE KEY-----" LIMIT_COUNT 1)
    if(private_labels)
        message(FATAL_ERROR "${name}: '${file}' is a private key; the build takes only the public half "
            "(make it with: openssl pkey -in PRIVATE.pem -pubout -out PUBLIC.pem)")
    endif()

    set(der "${work_dir}/${name}.der")
    file(REMOVE "${der}")
    execute_process(
        COMMAND "${AGENT_OPENSSL_EXECUTABLE}" pkey -pubin -passin pass: -in "${file}" -outform DER -out "${der}"
        RESULT_VARIABLE result
        OUTPUT_QUIET
        ERROR_VARIABLE error)
    if(NOT result EQUAL 0)
        file(REMOVE "${der}")
        string(STRIP "${error}" error)
        message(FATAL_ERROR "${name}: '${file}' is not a public key file in PEM or DER "
            "(a private key in DER is refused the same way)\nopenssl said: ${error}")
    endif()

    execute_process(
        COMMAND "${AGENT_OPENSSL_EXECUTABLE}" pkey -pubin -in "${der}" -noout -text
        RESULT_VARIABLE result
        OUTPUT_VARIABLE text
        ERROR_QUIET)
    file(READ "${der}" hex HEX)
    file(SHA256 "${der}" fingerprint)
    file(REMOVE "${der}")
    string(LENGTH "${hex}" hex_length)
    math(EXPR bytes "${hex_length} / 2")
    string(REGEX MATCH "\\(([0-9]+) bit\\)" bits_match "${text}")
    set(bits "${CMAKE_MATCH_1}")
    string(REGEX MATCH "Exponent: ([0-9]+)" exponent_match "${text}")
    set(exponent "${CMAKE_MATCH_1}")
    string(REGEX MATCH "\nModulus:" is_rsa "${text}")
    string(FIND "${hex}" "${AGENT_BUILTIN_KEY_PREFIX}" prefix_at)
    string(SUBSTRING "${hex}" 66 1 top_digit)

    if(NOT result EQUAL 0 OR NOT is_rsa OR NOT exponent_match)
        message(FATAL_ERROR "${name}: '${file}' is not an RSA public key (rsaEncryption); the module needs RSA-2048")
    endif()
    if(NOT bits STREQUAL "2048")
        message(FATAL_ERROR "${name}: '${file}' is a ${bits}-bit RSA key; the module needs RSA-2048")
    endif()
    if(NOT exponent STREQUAL "65537")
        message(FATAL_ERROR "${name}: '${file}' has public exponent ${exponent}; the module needs 65537")
    endif()
    if(NOT hex MATCHES "^3082....300d06092a864886f70d0101010500")
        message(FATAL_ERROR "${name}: '${file}' is not an rsaEncryption key with NULL parameters "
            "(an RSA-PSS key, for one, is not); the module needs plain RSA-2048")
    endif()
    if(NOT bytes EQUAL 294 OR NOT prefix_at EQUAL 0 OR NOT hex MATCHES "${AGENT_BUILTIN_KEY_SUFFIX}$"
       OR NOT top_digit MATCHES "[89a-f]")
        message(FATAL_ERROR "${name}: '${file}' does not encode as the 294-byte DER SubjectPublicKeyInfo "
            "of an RSA-2048 key with exponent 65537 (got ${bytes} bytes)")
    endif()
    set(${hex_var} "${hex}" PARENT_SCOPE)
    # The SHA-256 of the DER SubjectPublicKeyInfo, as `openssl pkey -pubin -outform DER | sha256sum` gives it.
    set(${hex_var}_fingerprint "${fingerprint}" PARENT_SCOPE)
endfunction()

function(_agent_builtin_key_initializer name file hex out_var)
    set(lines "    // ${name}: ${file}\n")
    set(line "   ")
    foreach(index RANGE 0 293)
        math(EXPR at "${index} * 2")
        string(SUBSTRING "${hex}" ${at} 2 byte)
        string(APPEND line " 0x${byte},")
        math(EXPR column "(${index} + 1) % 12")
        if(column EQUAL 0 OR index EQUAL 293)
            string(APPEND lines "${line}\n")
            set(line "   ")
        endif()
    endforeach()
    set(${out_var} "${lines}" PARENT_SCOPE)
endfunction()

# Writes `output`: the bytes of AGENT_BUILTIN_KEY0 then AGENT_BUILTIN_KEY1, to be included inside the braces of a
# `const BYTE table[2 * 294]` definition. Stops the configuration with a message for any key the module cannot use.
function(agent_builtin_key_table output)
    if(NOT AGENT_OPENSSL_EXECUTABLE)
        find_program(AGENT_OPENSSL_EXECUTABLE openssl)
    endif()
    if(NOT AGENT_OPENSSL_EXECUTABLE)
        message(FATAL_ERROR "the openssl command line is needed on the build host to convert the built-in keys")
    endif()
    foreach(index 0 1)
        if(NOT AGENT_BUILTIN_KEY${index})
            message(FATAL_ERROR "AGENT_BUILTIN_KEY${index} is not set")
        endif()
        get_filename_component(key${index} "${AGENT_BUILTIN_KEY${index}}" ABSOLUTE)
    endforeach()

    get_filename_component(work_dir "${output}" DIRECTORY)
    file(MAKE_DIRECTORY "${work_dir}")
    _agent_builtin_key_der(AGENT_BUILTIN_KEY0 "${key0}" "${work_dir}" hex0)
    _agent_builtin_key_der(AGENT_BUILTIN_KEY1 "${key1}" "${work_dir}" hex1)
    if(hex0 STREQUAL hex1)
        message(FATAL_ERROR "AGENT_BUILTIN_KEY0 ('${key0}') and AGENT_BUILTIN_KEY1 ('${key1}') are the same key; "
            "the two built-in keys must differ")
    endif()

    _agent_builtin_key_initializer("key 0" "${key0}" "${hex0}" entry0)
    _agent_builtin_key_initializer("key 1" "${key1}" "${hex1}" entry1)
    set(content "// Generated by BuiltInKeys.cmake from AGENT_BUILTIN_KEY0 and AGENT_BUILTIN_KEY1; do not edit.\n")
    string(APPEND content "${entry0}${entry1}")
    # Rewritten only when it changes, so a re-run of the configuration does not rebuild the module.
    set(existing "")
    if(EXISTS "${output}")
        file(READ "${output}" existing)
    endif()
    if(NOT existing STREQUAL content)
        file(WRITE "${output}.tmp" "${content}")
        file(RENAME "${output}.tmp" "${output}")
    endif()

    if(NOT CMAKE_SCRIPT_MODE_FILE)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${key0}" "${key1}")
        _agent_builtin_key_report("${key0}" "${hex0}" "${hex0_fingerprint}" "${key1}" "${hex1}" "${hex1_fingerprint}")
    endif()
endfunction()

# Prints the fingerprints of the built-in keys and writes them to builtin-keys.txt beside the module, so that a
# build can be checked against the keys its signers hold; warns when a test key is among them.
function(_agent_builtin_key_report key0 hex0 fingerprint0 key1 hex1 fingerprint1)
    set(report "Built-in public keys of this build (SHA-256 of the DER SubjectPublicKeyInfo):
")
    string(APPEND report "key 0: SHA256:${fingerprint0}  ${key0}
key 1: SHA256:${fingerprint1}  ${key1}
")
    message(STATUS "built-in key 0: SHA256:${fingerprint0} (${key0})")
    message(STATUS "built-in key 1: SHA256:${fingerprint1} (${key1})")
    set(test_keys "")
    foreach(index 0 1)
        _agent_builtin_key_der("test key ${index}" "${AGENT_BUILTIN_KEYS_DEFAULT_DIR}/key${index}.pub.pem"
            "${CMAKE_CURRENT_BINARY_DIR}" test_hex)
        foreach(built 0 1)
            if(hex${built} STREQUAL test_hex)
                list(APPEND test_keys "key ${built}")
            endif()
        endforeach()
    endforeach()
    if(test_keys)
        string(REPLACE ";" " and " test_keys "${test_keys}")
        string(APPEND report "WARNING: ${test_keys}: TEST keys from keys/test, whose private halves are public.
")
        message(WARNING "Built-in ${test_keys}: the TEST keys of keys/test, whose private halves are in the "
            "repository. A module built with them accepts anything anyone signs: never ship it. Release builds "
            "set AGENT_BUILTIN_KEY0 and AGENT_BUILTIN_KEY1 (the release preset takes them from AGENT_KEY0 and "
            "AGENT_KEY1); keys/test/README.md says how to make real keys.")
    endif()
    file(WRITE "${CMAKE_CURRENT_BINARY_DIR}/builtin-keys.txt" "${report}")
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
    if(NOT AGENT_KEY_TABLE_OUTPUT)
        message(FATAL_ERROR "script mode needs -DAGENT_KEY_TABLE_OUTPUT=<file>")
    endif()
    agent_builtin_key_table("${AGENT_KEY_TABLE_OUTPUT}")
endif()
