# cmake -DIN=FILE -DOUT=FILE.cpp -DNAME=symbol -P embedfile.cmake: the file's bytes as a C++
# array (namespace zorv::provider::embedded), so that the program carries them as data.
file(READ ${IN} hex HEX)
string(LENGTH "${hex}" length)
math(EXPR size "${length} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," body "${hex}")
file(WRITE ${OUT}.tmp "#include <cstddef>\nnamespace zorv::provider::embedded {\nextern char const ${NAME}[] = {${body}};\nextern std::size_t const ${NAME}Size = ${size};\n}\n")
file(RENAME ${OUT}.tmp ${OUT})
