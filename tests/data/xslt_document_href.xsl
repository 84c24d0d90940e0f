<?xml version="1.0" encoding="UTF-8"?>
<!-- Reads a second document; the tests put in the reference. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/Job">
    <xsl:value-of select="concat(@ID, ' ', document('@HREF@')/*/@Name)"/>
  </xsl:template>
</xsl:stylesheet>
