# The package's version: the one place it is written.  The build reads it from
# here into the distribution's metadata; sorvanith.__version__ imports it.
__version__ = "0.1.0"
