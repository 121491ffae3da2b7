/* Made by gen_keys_encrypted_vectors.sh with Debian's openssl. */
static const char kmkv_master[] = "master key of thirty-two bytes..";
static const char kmkv_secret_hex[] = "7373737373737373737373737373737373737373737373737373737373737373";
/* After the length come 32 digits of IV, the byte 00, 64 digits of ciphertext and 64 of HMAC. */
static const char kmkv_load[] = "load user:kmkv 32 000102030405060708090a0b0c0d0e0f00ac72646c640b8da34387c48bb5a354bc4006d044cc4a1ea8a6792c3f09cc263b923b080315903a60c384048e36e4bdf6a9919bde94dcf41ba012337cf81cdbe1";
/* Equals kmkv_load up to 09cc263b; only the last 64 digits differ, as this HMAC also covers the
   word "default". */
static const char kmkv_read[] = "default user:kmkv 32 000102030405060708090a0b0c0d0e0f00ac72646c640b8da34387c48bb5a354bc4006d044cc4a1ea8a6792c3f09cc263b5e50b710aa4bdddbf1e45cbcc3c71d770e094b1241f472017a933ddd1442d271";
static const char shortv_master[] = "short";
static const char shortv_secret_hex[] = "7373737373737373737373737373737373737373";
/* Twenty secret bytes are padded to two 16-byte cipher blocks, hence 64 ciphertext digits. The
   test skips this exact prefix to reach the hex. */
static const char shortv_load[] = "load default user:shortv 20 000102030405060708090a0b0c0d0e0f00edce930248b3963eb1cd0b085226fb498c001e8db835b9ac60e22b3104b8b66b598c566caa2871844f6f643093ee6b47f79ee5292e12c904189d375eb86b89f6";
static const char shortv_read[] = "default user:shortv 20 000102030405060708090a0b0c0d0e0f00edce930248b3963eb1cd0b085226fb498c001e8db835b9ac60e22b3104b8b66b598c566caa2871844f6f643093ee6b47f79ee5292e12c904189d375eb86b89f6";
