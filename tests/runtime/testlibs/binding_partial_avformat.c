/* A stand-in for libavformat that exports its entry points up to and
   including avformat_network_deinit but lacks avformat_network_init, which
   comes next: a bind that fails before the network set-up. The deinit
   counts its calls. */
int binding_network_deinit_calls = 0;

void avformat_configuration(void) {}
void avformat_license(void) {}
void avformat_version(void) {}
void av_codec_get_id(void) {}
void av_codec_get_tag2(void) {}
void av_demuxer_iterate(void) {}
void av_disposition_to_string(void) {}
void av_dump_format(void) {}
void av_filename_number_test(void) {}
void av_find_best_stream(void) {}
void av_find_input_format(void) {}
void av_find_program_from_stream(void) {}
void av_guess_codec(void) {}
void av_guess_format(void) {}
void av_interleaved_write_frame(void) {}
void av_muxer_iterate(void) {}
void av_new_program(void) {}
void av_pkt_dump_log2(void) {}
void av_program_add_stream_index(void) {}
void av_read_frame(void) {}
void av_read_pause(void) {}
void av_read_play(void) {}
void av_sdp_create(void) {}
void av_seek_frame(void) {}
void av_stream_get_class(void) {}
void av_stream_get_parser(void) {}
void av_write_trailer(void) {}
void avformat_alloc_context(void) {}
void avformat_alloc_output_context2(void) {}
void avformat_close_input(void) {}
void avformat_find_stream_info(void) {}
void avformat_free_context(void) {}
void avformat_get_class(void) {}
void avformat_match_stream_specifier(void) {}
void avformat_network_deinit(void) { ++binding_network_deinit_calls; }
