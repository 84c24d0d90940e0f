<?xml version="1.0" encoding="UTF-8"?>
<!-- Well-formed XML, but no stylesheet: no xsl:stylesheet root, no xsl:version. -->
<Catalog>
  <Item Name="Cover"/>
</Catalog>
