md_fuzz_target(vcard_apdu LIBS vcard_engine)
md_fuzz_target(vcard_state LIBS vcard_engine)
