<?xml version="1.0" encoding="UTF-8"?>
<!-- The list of parts comes from a stylesheet beside this one. -->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:include href="xslt_include_sibling_part.xsl"/>
  <xsl:output method="text" encoding="UTF-8"/>
  <xsl:template match="/Job">
    <xsl:value-of select="@ID"/>
    <xsl:text>: </xsl:text>
    <xsl:call-template name="parts"/>
  </xsl:template>
</xsl:stylesheet>
