// command_bodies.h: the bodies the command table points at.
#pragma once

#include "app/dispatch/detail/call.h"

namespace app::commands {

// Playback.
Reply pause(Call& call);
Reply resume(Call& call);
Reply toggle_pause(Call& call);
Reply choose_chapter_exercise(Call& call);
Reply set_voice(Call& call);
Reply preview_voice(Call& call);
Reply set_speed(Call& call);
Reply set_volume(Call& call);
Reply seek_book_page(Call& call);
Reply selected_voice(Call& call);
Reply selected_hotkey(Call& call);

// Session bodies that run under the guard.
Reply say_text(Call& call);
Reply quiz_speech(Call& call);
Reply stop_quiz_speech(Call& call);
Reply set_position(Call& call);
Reply refresh_tutor_token(Call& call);
Reply open_book(Call& call);
Reply choose_mode(Call& call);
Reply set_book_language(Call& call);
Reply runtime_tick(Call& call);
Reply study_under_way(Call& call);

// Synchronous commands.
Reply debug_log(Call& call);
Reply has_saved_key(Call& call);
Reply rebind_hotkey(Call& call);
Reply save_api_key(Call& call);
Reply set_hotkey_capture(Call& call);
Reply voices(Call& call);
Reply set_quiz_input(Call& call);
Reply quiz_hold(Call& call);
Reply app_channel(Call& call);
Reply cancel_model_download(Call& call);
Reply hold_down(Call& call);
Reply hold_up(Call& call);
Reply platform_hotkey_event(Call& call);
Reply device_info(Call& call);
Reply cloud_resume_checkpoint(Call& call);

// Page scripts and source text (script_commands.cpp).
Reply page_script(Call& call);
Reply cached_passage_script(Call& call);
Reply source_pages(Call& call);
Reply teaching_source_range(Call& call);

// Book settings, library lists, metadata and deletion (library_commands.cpp).
Reply set_book_study_mode(Call& call);
Reply set_book_study_foundation(Call& call);
Reply book_language(Call& call);
Reply recent_books(Call& call);
Reply book_sections(Call& call);
Reply study_history(Call& call);
Reply recent_history(Call& call);
Reply book_progress(Call& call);
Reply save_book_metadata(Call& call);
Reply fill_missing_book_category(Call& call);
Reply fill_missing_book_title(Call& call);
Reply delete_book(Call& call);

// Speech model downloads (model_commands.cpp).
Reply download_models(Call& call);
Reply models_status(Call& call);

// Cloud sync on this device (cloud_commands.cpp).
Reply cloud_book_snapshot(Call& call);
Reply cloud_book_digest(Call& call);
Reply cloud_merge_book(Call& call);
Reply cloud_resume_script(Call& call);
Reply cloud_apply_resume_script(Call& call);
Reply cloud_apply_last_active(Call& call);
Reply cloud_prepare_upload(Call& call);
Reply cloud_restore_required(Call& call);
Reply cloud_restore_completed(Call& call);
Reply backup_local_library(Call& call);
Reply cloud_restore_pages_only(Call& call);
Reply cloud_audio_list(Call& call);
Reply cloud_audio_read(Call& call);
Reply cloud_audio_restore(Call& call);

// Study notes and diagram lists.
Reply extract_study_notes(Call& call);
Reply page_diagrams(Call& call);
Reply answer_diagrams(Call& call);
Reply delete_answer_diagram(Call& call);

// Page figures, the original PDF page and web figures (figure_commands.cpp).
Reply page_figures(Call& call);
Reply original_pdf_page(Call& call);
Reply study_figure(Call& call);

// Starting and ending the study session, and the narrated pages (runtime_commands.cpp).
Reply start_runtime(Call& call);
Reply stop_runtime(Call& call);
Reply forget_saved_key(Call& call);
Reply delete_local_profile(Call& call);
Reply legacy_library_active(Call& call);
Reply narrated_pages(Call& call);

// Book upload and download through signed storage URLs (cloud_transfer_commands.cpp).
Reply cloud_upload_signed(Call& call);
Reply cloud_download_signed(Call& call);

// Document dialog, import, outline refresh and key points (import_commands.cpp).
Reply choose_document(Call& call);
Reply import_document(Call& call);
Reply refresh_source_outline(Call& call);
Reply lesson_key_points(Call& call);

// Quizzes and related study books (practice_commands.cpp).
Reply generate_quiz(Call& call);
Reply evaluate_quiz_answer(Call& call);
Reply set_related_study_books(Call& call);
Reply get_related_study_books(Call& call);
Reply related_book_ranges(Call& call);

// Mock interviews and resume analysis (interview_commands.cpp).
Reply generate_interview(Call& call);
Reply recommend_interview_count(Call& call);
Reply evaluate_interview(Call& call);
Reply coach_interview(Call& call);
Reply analyze_resume_text(Call& call);

// Printed exercise help and document text (exercise_commands.cpp).
Reply answer_exercise(Call& call);
Reply extract_document_text(Call& call);

// The hosted backend's sign-in session in the credential store (session_secret_commands.cpp).
Reply read_session_secret(Call& call);
Reply write_session_secret(Call& call);
Reply remove_session_secret(Call& call);

}  // namespace app::commands
