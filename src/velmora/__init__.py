"""velmora: data ingestion and data quality for a Spark lakehouse.

Every module of the package is a compiled extension; import the one you need,
for example ``from velmora.sqllink import DBconnection``.
"""

__version__ = "0.1.0"
