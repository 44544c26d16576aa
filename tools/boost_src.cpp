// Boost.JSON and Boost.URL are compiled here from their headers, so neither program depends
// on how the distribution built their archives (static or shared, which runtime tag).
#include <boost/json/src.hpp>
#include <boost/url/src.hpp>
