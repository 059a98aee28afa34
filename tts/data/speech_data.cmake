# The speech data the program embeds, built from Debian packages by data/generate.py. The generator
# keeps its outputs in a cache folder keyed by its inputs, so a fresh build tree copies them instead of
# running espeak-ng again. Sets TTS_SPEECH_DATA_DIR and TTS_SPEECH_DATA_SOURCES.
find_program(BRINDLEMOOR_DEBIAN_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
enable_language(ASM)

set(TTS_SPEECH_DATA_DIR "${CMAKE_CURRENT_BINARY_DIR}/speech_data")
set(tts_speech_data_files
  "${TTS_SPEECH_DATA_DIR}/voice_model_config.json"
  "${TTS_SPEECH_DATA_DIR}/us_lexicon.txt"
  "${TTS_SPEECH_DATA_DIR}/gb_lexicon.txt"
  "${TTS_SPEECH_DATA_DIR}/pronunciation_data.json.gz"
  "${TTS_SPEECH_DATA_DIR}/pronunciation_model.onnx"
  "${TTS_SPEECH_DATA_DIR}/pronunciation_holdout.tsv")
file(GLOB tts_generator_sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/data/*.py")
add_custom_command(
  OUTPUT ${tts_speech_data_files}
  COMMAND "${BRINDLEMOOR_DEBIAN_PYTHON}" "${CMAKE_CURRENT_SOURCE_DIR}/data/generate.py" --out "${TTS_SPEECH_DATA_DIR}"
  DEPENDS ${tts_generator_sources}
          /usr/share/festival/dicts/cmu/cmudict-0.4.out /usr/share/dict/british-english
          /usr/share/dict/french /usr/share/dict/spanish /usr/share/hunspell/hi_IN.dic
  COMMENT "Speech data: lexicons, pronunciation data and model"
  VERBATIM)

configure_file("${CMAKE_CURRENT_SOURCE_DIR}/data/embedded_data.S.in" "${CMAKE_CURRENT_BINARY_DIR}/embedded_data.S" @ONLY)
set_source_files_properties("${CMAKE_CURRENT_BINARY_DIR}/embedded_data.S" PROPERTIES OBJECT_DEPENDS "${tts_speech_data_files}")
set(TTS_SPEECH_DATA_SOURCES embedded_data.cpp "${CMAKE_CURRENT_BINARY_DIR}/embedded_data.S")
