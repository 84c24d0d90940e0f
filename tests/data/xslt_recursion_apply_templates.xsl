<?xml version="1.0" encoding="UTF-8"?>
<!-- Applies templates to the node being processed, which matches again. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text"/>
  <xsl:template match="Job">
    <xsl:apply-templates select="."/>
  </xsl:template>
</xsl:stylesheet>
