# cmake -DIN=page.html -DOUT=page.cpp -P embed_page.cmake: the page as a byte array in C++.
file(READ ${IN} content HEX)
string(LENGTH "${content}" hex_len)
math(EXPR size "${hex_len} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${content}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE ${OUT} "// Made at build time from station_page.html; do not edit.\n"
  "#include \"web/web_page.hpp\"\n\nnamespace {\nconst unsigned char PAGE[] = {\n${bytes}\n};\n}  // namespace\n\n"
  "std::string_view corvath::web::web_page_html() {\n"
  "  return {reinterpret_cast<const char*>(PAGE), ${size}};\n}\n")
