md_fuzz_target(piv_dataelements LIBS sc_piv)
md_fuzz_target(piv_helpers LIBS sc_piv)
md_fuzz_target(cose_sign1 LIBS sc_piv)
