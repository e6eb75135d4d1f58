md_fuzz_target(card_response LIBS sc_card sc_iso7816_testing)
md_fuzz_target(piv_dataelements LIBS sc_piv)
md_fuzz_target(piv_helpers LIBS sc_piv)
